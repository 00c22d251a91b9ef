// The data layers' precompiled header plus the test framework, for their test binaries.
#pragma once
#include "pch_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
