// STUB: VariableSmiClient
#include "host/VariableSmiClient.h"
