#pragma once

// Whether a folder the service writes in can be written, found the one sure
// way: by writing. Permission bits, ACLs, a read-only mount and a process
// without CAP_DAC_OVERRIDE all answer alike, as the service would meet them.
// Only system calls, so that a child forked from a threaded process (one
// that takes the service user's identity) may call it too. Any thread.

#include <cstddef>

// A probe's name inside the folder, made once before the probe.
struct FolderProbe {
  // "<folder>/.pylo-write-check.<pid>", cut to fit.
  char folder[4096] = {};
  char file[4096 + 32] = {};

  explicit FolderProbe(const char* path);
};

// 0 when a file can be made in the folder and removed again; when the folder
// is missing and makeFolder is set, when the folder can be made (one level)
// and removed again. Otherwise the errno of the step that failed.
int FolderWriteError(const FolderProbe& probe, bool makeFolder);
