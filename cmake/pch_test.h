// The headers nearly every test compile parses: those of the library header and the test
// framework, compiled once per set of test flags.
#pragma once
#include "pch_lib.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
