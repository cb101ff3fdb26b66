#include "lexmint/error.hpp"
#include "lexmint/types.hpp"
