// Inside libkvxsim.so: listings of the driver directories, which give their
// entries in the scenario's order (directory_listings.cpp).
#pragma once

namespace kvxsim {

// Forgets every listing still open, for a fresh start at kvxsim_reload().
void forget_all_listings();

}  // namespace kvxsim
