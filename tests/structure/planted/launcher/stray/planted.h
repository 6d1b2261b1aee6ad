// A launcher header outside the launcher's folders: the source check must
// name it.
#pragma once
