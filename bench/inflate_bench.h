#pragma once

#include <map>
#include <string>

// Decodes every deflated entry of a zip package in memory with each candidate inflater (zlib,
// libdeflate, ISA-L) on one thread and prints the time each took and the output rate.
int inflateBench(const std::map<std::string, std::string>& options);
