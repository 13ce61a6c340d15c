// The plug-in's code lives in the subsystem libraries linked into it whole;
// this unit only gives the module target a source of its own.
