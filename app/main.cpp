/*
 * Entry point: passes the arguments to run and returns its exit status.
 */
#include "run/run.hpp"

int main(int argc, char** argv) {
    return qv::app::run(argc, argv);
}
