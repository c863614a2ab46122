/*
 * Hands the command line to qv::standin::run and returns its exit status.
 */
#include "standin.hpp"

int main(int argc, char** argv) {
    return qv::standin::run(argc, argv);
}
