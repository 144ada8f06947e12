#pragma once

// The libFuzzer-style entry point each fuzz target defines. The driver in fuzz_driver.cpp calls it
// for every corpus file and then for mutations of them; AFL++ or libFuzzer can call the same entry
// point when they drive the target instead.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
