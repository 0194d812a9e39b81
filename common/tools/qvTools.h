// General utilities: standard directories, directory creation, temporary file
// names, loading script modules (data import plug-ins) by name, value and text
// helpers, the update check, mail and the console error handler.
#pragma once

#include "qvTools_modules.h"
#include "qvTools_paths.h"
#include "qvTools_update_mail.h"
#include "qvTools_values.h"
