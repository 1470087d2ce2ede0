// The project's precompiled headers plus the test framework, for the unit-test executables.
#pragma once

#include "ph_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
