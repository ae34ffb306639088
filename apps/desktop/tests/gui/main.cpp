/*
 * Runs the window tests with the harness's default options.
 */
#include "harness.hpp"

int main(int argc, char** argv) {
    return tandrel_lib::gui_testing::harness_main(argc, argv);
}
