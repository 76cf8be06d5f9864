// quorlane-webhost: the wallet's native side behind a loopback web server, for browser tests.
#include "shell/web_host.h"

int main(int argc, char** argv) { return quorlane::shell::webhost_main(argc, argv); }
