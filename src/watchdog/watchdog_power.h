// The machine's reboot and halt commands, as argument vectors. The program
// paths come from compile definitions (WATCHDOG_REBOOT_PROGRAM,
// WATCHDOG_HALT_PROGRAM), so a test build can point them at a stub.
#pragma once

// Runs the command and waits: 0 when it exited 0, -1 when it failed or was
// killed, the negative errno when it could not be started.
int watchdog_power_reboot();
int watchdog_power_halt();
