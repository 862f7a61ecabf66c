// Saturating u64 arithmetic for graph budgets and counts (the shared helpers).
#pragma once

#include "common/saturating.hpp"
