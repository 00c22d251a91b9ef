#include "mesh_topology/fake_manager.h"
