// Sound: start-up and shut-down of the sound system, and sound handles that the game loads from files and plays.
// Every call returns -1 when sound is not started or the handle is not valid.
#pragma once

int InitializeSoundSystem();  // 0 when a back end is up; -1 when none, or already started
int TerminateSoundSystem();   // 0; -1 when not started
