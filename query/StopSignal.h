// The request to stop that watch mode and the exporter wait for: SIGINT
// and SIGTERM, and on Windows Ctrl+C, Ctrl+Break and the console closing.
#pragma once

// Installs the handlers (once); until then nothing asks to stop.
void CatchStopSignals();

bool StopRequested();

// SIGHUP, which the exporter takes as "read your files again" (there is
// none on Windows). Until CatchReloadSignal, SIGHUP ends the program.
void CatchReloadSignal();
// True once for each SIGHUP (those that come close together count once).
bool TakeReloadRequest();

// Sleeps up to milliseconds, less when a stop is asked for; true when it is.
bool SleepUnlessStopped(int milliseconds);
