#pragma once
// What a test counts in its own process, to show that something started nothing that outlives it:
// threads, threads by name (the audio pipeline's are "audio-…"), open descriptors and resident memory.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace test_common {

// A sanitizer keeps freed memory in quarantine and maps shadow memory beside the program's, so a
// process's resident size says nothing about what the program keeps: bounds on memory are checked
// in the plain build only (threads and descriptors everywhere).
// A sanitized build also runs several times slower, so an attacker in the test sends less.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr bool kMemoryFiguresHold = !kSanitized;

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

// Resident memory of the process in bytes (0 when it cannot be read).
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    if (!(statm >> size >> resident))
        return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace test_common
