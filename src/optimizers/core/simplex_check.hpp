// optimizers/core/simplex_check.hpp: the simplex check's former place, forwarding to math/simplex_check.hpp.
#pragma once

/* The check sits in src/math, below both the game state and the optimizers.
   Sources that still include it from here compile unchanged until their
   includes name the new place. */
#include "math/simplex_check.hpp"
