// Limits on what anyone who can send this instance a datagram can put on
// its player's screen and speakers: texts shown (with their sound) and the
// sound of a roll done by the server, whatever their source claims to be.
// Each has a burst of 3, then 2 a second, for all sources together.
#pragma once

// Takes one text's showing; false, with nothing taken, when the texts'
// allowance is spent.
bool DrawShownTextAllowance();

// Takes one play of the roll's confirmation sound; false as above.
bool DrawRollSoundAllowance();
