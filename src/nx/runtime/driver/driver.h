// The command-line driver: preparation commands, the driver's own options and dump inputs.
#pragma once

// The exit status (>= 0) of a driver command, or a negative value when the command line
// is not for the driver and the runtime takes it unchanged.
int kiv_driver(int argc, char **argv);
