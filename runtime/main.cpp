/*
 * Hands the command line to start_program, which never returns, so main needs no return.
 */
#include "runtime/lifecycle.hpp"

int main(int argc, char** argv) {
    zt::start_program(argc, argv);
}
