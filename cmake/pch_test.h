// Precompiled for the tests: the agent's set plus GoogleTest. Never include it by hand.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pch.h"
