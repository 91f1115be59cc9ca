// The transfer engine for "smb" and "cifs" targets: whole-file copies
// through libsmbclient's context interface in 16 MiB blocks.
#pragma once
#include <string>

#include "transfer_job.h"

// True for the target types this engine takes (any case).
bool smb_type(const char* type);
// "smb://host/path/object", each "%" written as "%25" (the library decodes
// escapes; the target's port is not used).
std::string transfer_smb_url(const vantrel_transfer_target& target, const char* object_remote);
// One transfer; 0 after the copy or a cancel, else the negated errno value.
// The job's request ends 2, 3, or stays 4 after a cancel.
int transfer_smbclient(reqpool_job* job);
