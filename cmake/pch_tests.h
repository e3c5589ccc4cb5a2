// The tests' precompiled header: the service's, and GoogleTest.
#pragma once

#include "pch.h"

#include <gtest/gtest.h>
