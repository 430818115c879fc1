// Test helper: saves one writer's state again and again, generation after
// generation, until it is killed.
//
//   crash_writer <writer> <folder> <first generation>
//
// Writes "ready" before the first save and each generation's number once
// its save has returned, one a line, to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "crash_writers.h"

namespace {

void say(const std::string& line)
{
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: crash_writer <writer> <folder> <first generation>\n");
        return 2;
    }
    const auto* writer = crash::find_crash_writer(argv[1]);
    if (!writer) {
        std::fprintf(stderr, "crash_writer: no writer %s\n", argv[1]);
        return 2;
    }
    std::uint64_t generation = std::stoull(argv[3]);
    say("ready");
    while (true) {
        if (!writer->save(argv[2], generation)) {
            std::fprintf(stderr, "crash_writer: the save of generation %llu failed\n",
                static_cast<unsigned long long>(generation));
            return 1;
        }
        say(std::to_string(generation));
        ++generation;
    }
}
