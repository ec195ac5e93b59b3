// The module is the entry points of og_p11, linked in whole; this unit only anchors the target.
