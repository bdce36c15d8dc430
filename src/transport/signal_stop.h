// The number of the interrupt or termination signal that the program caught, 0 while none was. The program's
// signal handler stores it; connect loops and blocked receives read it after each time-out and stop.
#pragma once

namespace kyv {

int caught_signal_number() noexcept;
void set_caught_signal_number(int signal_number) noexcept;

}  // namespace kyv
