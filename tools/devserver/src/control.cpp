// Fault injection for tests, one command per line on stdin, answered on stdout:
//   drop <user_id>                  close every socket of that user at once (no Close frame)
//   refuse <seconds>                answer WebSocket upgrades with 503 for that long (0 ends it)
//   send <user_id> text|binary <x>  send the rest of the line to that user as one raw frame
//   cut <user_a> <user_b> <seconds> drop every UDP packet of the two users' connection for that long
//                                   (0 ends it); only inside the tests' private network namespace
//   stop                            exit
// Answers: "ok <command> [count]" or "error <reason>".

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "devserver.hpp"

namespace devserver {

namespace {

// The link cut: loopback carries every packet between two addresses of the namespace, so a
// blackhole class on its egress, fed by one filter per port of the pair's candidates, cuts
// exactly that connection. Only one cut at a time; a new one replaces it.
struct LinkCut {
    std::optional<asio::steady_timer> timer;

    static bool tc(const std::string& args) {
        return std::system(("tc " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    void end() {
        if (timer)
            timer->cancel();
        timer.reset();
        (void)tc("qdisc del dev lo root");
    }
    // The number of ports blocked, or none when the cut could not be made.
    std::optional<std::size_t> start(Server& server, const std::string& a, const std::string& b,
                                     long seconds) {
        end();
        if (seconds == 0)
            return 0;
        const char* netns = std::getenv("TANDREL_NETNS");
        if (!netns || std::string(netns) != "inside")
            return std::nullopt;
        auto ports = server.relay.candidate_ports(a, b);
        ports.merge(server.relay.candidate_ports(b, a));
        if (ports.empty() || !tc("qdisc add dev lo root handle 1: htb default 1") ||
            !tc("class add dev lo parent 1: classid 1:1 htb rate 10gbit") ||
            !tc("class add dev lo parent 1: classid 1:2 htb rate 10gbit") ||
            !tc("qdisc add dev lo parent 1:2 handle 20: blackhole")) {
            end();
            return std::nullopt;
        }
        for (const auto port : ports)
            for (const char* side : {"sport", "dport"})
                if (!tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff match "
                        "ip " +
                        std::string(side) + " " + std::to_string(port) + " 0xffff flowid 1:2")) {
                    end();
                    return std::nullopt;
                }
        timer.emplace(server.io, std::chrono::seconds(seconds));
        timer->async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            timer.reset();
            (void)tc("qdisc del dev lo root");
            emit("cut ended");
        });
        return ports.size();
    }
};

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
    } else if (cmd == "cut") {
        static LinkCut cut;
        std::string a, b;
        long seconds = -1;
        if (in >> a >> b >> seconds && seconds >= 0) {
            if (auto n = cut.start(server, a, b, seconds))
                emit("ok cut " + std::to_string(*n));
            else
                emit("error cannot cut");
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
