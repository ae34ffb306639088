#pragma once
// What a test counts in its own process, to show that something started nothing that outlives it:
// threads, threads by name (the audio pipeline's are "audio-…") and open descriptors.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace test_common {

// Entries of a /proc directory, without "." and "..".
inline std::size_t count_dir(const char* path) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(path)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

inline std::size_t thread_count() {
    return count_dir("/proc/self/task");
}

inline std::size_t fd_count() {
    return count_dir("/proc/self/fd");
}

// Resident memory of the process, in bytes.
inline std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::size_t threads_named(std::string_view prefix) {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.starts_with(prefix))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

} // namespace test_common
