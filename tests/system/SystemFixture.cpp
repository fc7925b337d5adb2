#include "SimSupervisor.h"
