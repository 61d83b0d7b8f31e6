// net_item.cc - storage of the linked-set table (see net_item.h).
#include "net_item.h"

tarvex::linked::NetItem netItem;
tarvex::linked::NetItem netItem_save;
tarvex::linked::NetItemA netItem_a;
