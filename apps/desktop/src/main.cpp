/*
 * Passes the process arguments to run() and returns its exit status.
 */
#include "shell.hpp"

int main(int argc, char** argv) {
    return tandrel_lib::run(argc, argv);
}
