// mox_gen_docs KIND FILE: writes the man page (KIND man) or a shell
// completion (bash, zsh, fish) of mox, made from the definition of its
// command line, into FILE. The build runs it; it is not installed.
#include <cstdio>
#include <string>

#include "launcher/cli/cli_docs.h"
#include "launcher/cli/status.h"

int main(int argc, char** argv) {
    using namespace mox::launch;
    if (argc != 3) {
        std::fprintf(stderr, "usage: mox_gen_docs man|bash|zsh|fish FILE\n");
        return EXIT_USAGE;
    }
    const std::string kind = argv[1];
    std::string text;
    if (kind == "man") {
        text = man_page();
    } else if (kind == "bash") {
        text = bash_completion();
    } else if (kind == "zsh") {
        text = zsh_completion();
    } else if (kind == "fish") {
        text = fish_completion();
    } else {
        std::fprintf(stderr, "mox_gen_docs: no such kind: %s\n", argv[1]);
        return EXIT_USAGE;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
