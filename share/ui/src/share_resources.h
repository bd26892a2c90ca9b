#pragma once
// Registers the library's resources (string tables, symbol drawings) before their first use.
void initShareUiResources();
