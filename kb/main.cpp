/*
 * Program entry point that passes the command line to qv::kb::run and returns its result as the
 * exit status.
 */
#include "bootstrap/run.hpp"

int main(int argc, char** argv) {
    return qv::kb::run(argc, argv);
}
