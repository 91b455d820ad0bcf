/*
 * Hands the command line straight to update_main, which never returns.
 */
#include "update/update.h"

int main(int argc, char **argv) { update_main(argc, argv); }
