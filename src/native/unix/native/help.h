// The help page.
#pragma once

#include "home.h"

// Writes the help page, listing the VMs of `data`, to standard output.
void help(const home_data &data);
