#include "app/shell/AppMain.hpp"

int main(int argc, char** argv) { return velnor::app::appMain(argc, argv); }
