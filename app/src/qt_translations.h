#pragma once
// Qt's own texts (file dialogs, the standard buttons of dialogs and message boxes) in the interface
// language: Qt's translation of its base module is installed while the language is Simplified
// Chinese, and removed again for English.
namespace quillfern {

// Starts following the interface language setting (once per process; later calls do nothing).
void followInterfaceLanguageWithQtTexts();
// Whether Qt's own Chinese texts are installed now.
bool qtTextsAreChinese();

} // namespace quillfern
