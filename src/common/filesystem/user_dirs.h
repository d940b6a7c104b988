// The user-folder helpers live with the other common helpers.
#pragma once

#include "common/utilities/user_dirs.h"
