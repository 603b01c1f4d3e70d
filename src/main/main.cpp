/*
 * Hands the command line to run_app() and returns its exit code.
 */
#include "main/app.hpp"

int main(int argc, char** argv) { return tessivane::run_app(argc, argv); }
