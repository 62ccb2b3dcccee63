#pragma once

// Enumerations of the host-side software-scanner engine that lower layers already
// need: the engine log writes them by name, and the model configuration sizes the
// engine's shared memory by memory mode.

// Memory mode of the engine.
enum eMemoryMode : int {
  eRegular = 0,
  eLight = 1,
  eZero = 2,
};

// What happens to a boundary pixel of a gap of missing pixels.
enum tAction : int {
  eNotUsed = -1,
  eRemove = 0,
  eKeep = 1,
};
