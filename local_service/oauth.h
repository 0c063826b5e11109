#pragma once
// The tests' name for the account endpoints they script (scripting/account_script.h); the
// program includes sign_ins.h alone.
#include "local_service/scripting/account_script.h"
