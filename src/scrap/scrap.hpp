// The extraction module: rules, page tree and rule extraction.
#pragma once

#include "scrap/entry.hpp"
#include "scrap/extract.hpp"
#include "scrap/tree.hpp"
