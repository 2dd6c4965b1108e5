// quorl-session: the session daemon and its command-line client in one program.
#include "cli/cli.hpp"

int main(int argc, char** argv) { return quorl::quorl_session::main(argc, argv); }
