// Fault injection for tests, one command per line on stdin, answered on stdout:
//   drop <user_id>                  close every socket of that user at once (no Close frame)
//   refuse <seconds>                answer WebSocket upgrades with 503 for that long (0 ends it)
//   send <user_id> text|binary <x>  send the rest of the line to that user as one raw frame
//   stop                            exit
// Answers: "ok <command> [count]" or "error <reason>".

#include <boost/asio/post.hpp>

#include <iostream>
#include <sstream>
#include <thread>

#include "devserver.hpp"

namespace devserver {

namespace {

void run_command(Server& server, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "drop") {
        std::string user;
        if (in >> user) {
            emit("ok drop " + std::to_string(server.relay.drop_user(user)));
            return;
        }
    } else if (cmd == "refuse") {
        long seconds = -1;
        if (in >> seconds && seconds >= 0) {
            server.relay.refuse_for(std::chrono::seconds(seconds));
            emit("ok refuse");
            return;
        }
    } else if (cmd == "send") {
        std::string user, kind;
        if (in >> user >> kind && (kind == "text" || kind == "binary")) {
            std::string payload;
            std::getline(in >> std::ws, payload);
            emit("ok send " + std::to_string(server.relay.send_raw(user, payload, kind == "binary")));
            return;
        }
    } else if (cmd == "stop") {
        emit("ok stop");
        server.io.stop();
        return;
    }
    emit("error bad command");
}

} // namespace

void start_control(Server& server) {
    std::thread([&server] {
        std::string line;
        while (std::getline(std::cin, line))
            asio::post(server.io, [&server, line] { run_command(server, line); });
    }).detach();
}

} // namespace devserver
