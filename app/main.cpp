#include "app/startup.h"

int main(int argc, char** argv) { return fenro::run_main(argc, argv); }
