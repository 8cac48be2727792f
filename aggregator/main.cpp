#include "CommandLine.h"

#include <iostream>

int main(int argc, char** argv)
{
    return RunAggregator(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
