// quorlane: the wallet.
#include "shell/gtk/gtk_host.h"

int main(int, char** argv) { return quorlane::shell::run_wallet(argv[0]); }
