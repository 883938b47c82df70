#ifndef FACTORY_FACTORY_H
#define FACTORY_FACTORY_H

// Parses the command line, runs the one action it asks for and returns 0 on
// success or -1 on failure, having printed the outcome on standard output.
int process_args(int argc, char *argv[]);

#endif
