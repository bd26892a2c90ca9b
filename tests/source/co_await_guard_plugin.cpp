// A clang plugin that finds what Debian 12's GCC 12 destroys once more than it made when it stands
// in the full-expression of a co_await (or co_yield):
//   - a lambda with captures,
//   - a braced aggregate (an initializer list) whose type has a non-trivial destructor,
//   - a defaulted argument of an aggregate type with a non-trivial destructor,
// wherever they stand in that full-expression, before the co_await as well as inside it. Each one
// is reported as an error at its place; the cure is to name it first, in a local variable.
//
// Only function bodies in the files below ROOT/FOLDER are looked at:
//   -fplugin=co_await_guard.so -fplugin-arg-co_await_guard-root=ROOT
//   -fplugin-arg-co_await_guard-folder=app -fplugin-arg-co_await_guard-folder=share ...
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/DeclCXX.h>
#include <clang/AST/ExprCXX.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/AST/StmtCXX.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/DenseSet.h>
#include <llvm/Support/Path.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace clang;

struct Settings {
  std::string root;
  std::vector<std::string> folders;
};

// What one full-expression holds.
struct FullExpression {
  bool suspends = false;
  std::vector<std::pair<SourceLocation, std::string>> offenders;
};

bool destroysSomething(QualType type) {
  return !type.isNull() && !type->isDependentType() && type.isDestructedType() != QualType::DK_none;
}

class Guard : public RecursiveASTVisitor<Guard> {
public:
  Guard(ASTContext& context, const Settings& settings) : context_(context), settings_(settings) {
    errorId_ = context.getDiagnostics().getCustomDiagID(DiagnosticsEngine::Error, "%0");
    noteId_ = context.getDiagnostics().getCustomDiagID(DiagnosticsEngine::Note, "%0");
  }

  bool shouldVisitTemplateInstantiations() const { return true; }

  // Declarations of the headers of others are not walked (most of a translation unit).
  bool TraverseDecl(Decl* d) {
    if (d == nullptr || isa<TranslationUnitDecl>(d) || isa<LinkageSpecDecl>(d) || ours(d->getLocation()))
      return RecursiveASTVisitor::TraverseDecl(d);
    return true;
  }

  bool VisitFunctionDecl(FunctionDecl* function) {
    // A lambda's body is looked at where the lambda is written (VisitLambdaExpr).
    if (const auto* method = dyn_cast<CXXMethodDecl>(function); method && method->getParent()->isLambda())
      return true;
    if (function->doesThisDeclarationHaveABody() && ours(function->getLocation()))
      statement(function->getBody());
    return true;
  }

  // Explicit instantiations are not visited as instantiations are.
  bool VisitFunctionTemplateDecl(FunctionTemplateDecl* pattern) {
    for (FunctionDecl* made : pattern->specializations())
      if (made->getTemplateSpecializationKind() == TSK_ExplicitInstantiationDefinition)
        VisitFunctionDecl(made);
    return true;
  }

  bool VisitLambdaExpr(LambdaExpr* lambda) {
    if (ours(lambda->getBeginLoc()))
      statement(lambda->getBody());
    return true;
  }

private:
  bool ours(SourceLocation location) {
    const SourceManager& sources = context_.getSourceManager();
    location = sources.getFileLoc(location);
    if (location.isInvalid())
      return false;
    FileID file = sources.getFileID(location);
    auto known = oursByFile_.find(file);
    if (known != oursByFile_.end())
      return known->second;
    bool result = false;
    if (const FileEntry* entry = sources.getFileEntryForID(file)) {
      llvm::SmallString<256> path(entry->tryGetRealPathName());
      if (path.empty())
        path = entry->getName();
      for (const std::string& folder : settings_.folders) {
        llvm::SmallString<256> prefix(settings_.root);
        llvm::sys::path::append(prefix, folder);
        prefix += llvm::sys::path::get_separator();
        if (path.str().startswith(prefix.str()))
          result = true;
      }
    }
    oursByFile_[file] = result;
    return result;
  }

  // A statement: every expression standing directly in it is a full-expression of its own.
  void statement(Stmt* s) {
    if (s == nullptr)
      return;
    if (auto* e = dyn_cast<Expr>(s)) {
      fullExpression(e);
      return;
    }
    if (auto* body = dyn_cast<CoroutineBodyStmt>(s)) {
      // Only what was written: the implicit suspends and the promise are not ours.
      statement(body->getBody());
      return;
    }
    if (auto* coreturn = dyn_cast<CoreturnStmt>(s)) {
      statement(coreturn->getOperand());
      return;
    }
    for (Stmt* child : s->children())
      statement(child);
  }

  void fullExpression(Expr* e) {
    FullExpression found;
    collect(e, found);
    if (!found.suspends)
      return;
    for (const auto& [location, what] : found.offenders) {
      SourceLocation at = context_.getSourceManager().getFileLoc(location);
      if (!reported_.insert(at.getRawEncoding()).second)
        continue;
      context_.getDiagnostics().Report(at, errorId_)
          << what + " in the full-expression of a co_await: GCC 12 destroys it twice; name it first "
                    "(a local variable before the co_await)";
      SourceLocation awaitAt = context_.getSourceManager().getFileLoc(e->getBeginLoc());
      context_.getDiagnostics().Report(awaitAt, noteId_) << std::string("the full-expression");
    }
  }

  void collect(Stmt* s, FullExpression& found) {
    if (s == nullptr)
      return;
    if (auto* suspend = dyn_cast<CoroutineSuspendExpr>(s)) {
      found.suspends = true;
      collect(suspend->getCommonExpr(), found);  // the rest refers to it through an opaque value
      return;
    }
    if (auto* suspend = dyn_cast<DependentCoawaitExpr>(s)) {
      found.suspends = true;
      collect(suspend->getOperand(), found);
      return;
    }
    if (auto* lambda = dyn_cast<LambdaExpr>(s)) {
      if (lambda->capture_size() > 0)
        found.offenders.emplace_back(lambda->getBeginLoc(), "lambda with captures");
      for (Expr* init : lambda->capture_inits())
        collect(init, found);
      return;  // its body is a function of its own
    }
    if (auto* list = dyn_cast<InitListExpr>(s)) {
      QualType type = list->getType();
      if (destroysSomething(type))
        found.offenders.emplace_back(list->getBeginLoc(),
                                     "braced initializer of '" + type.getAsString() +
                                         "' (which has a destructor)");
    }
    if (auto* defaulted = dyn_cast<CXXDefaultArgExpr>(s)) {
      QualType type = defaulted->getType();
      const CXXRecordDecl* record = type->getAsCXXRecordDecl();
      if (record != nullptr && record->hasDefinition() && record->isAggregate() && destroysSomething(type))
        found.offenders.emplace_back(defaulted->getUsedLocation(),
                                     "defaulted argument '" + defaulted->getParam()->getNameAsString() +
                                         "' of aggregate type '" + type.getAsString() +
                                         "' (which has a destructor)");
      return;
    }
    if (isa<StmtExpr>(s))
      return;  // statements of their own
    for (Stmt* child : s->children())
      collect(child, found);
  }

  ASTContext& context_;
  const Settings& settings_;
  unsigned errorId_ = 0;
  unsigned noteId_ = 0;
  llvm::DenseMap<FileID, bool> oursByFile_;
  llvm::DenseSet<unsigned> reported_;
};

class Consumer : public ASTConsumer {
public:
  explicit Consumer(Settings settings) : settings_(std::move(settings)) {}
  void HandleTranslationUnit(ASTContext& context) override {
    if (context.getDiagnostics().hasErrorOccurred())
      return;
    Guard(context, settings_).TraverseDecl(context.getTranslationUnitDecl());
  }

private:
  Settings settings_;
};

class Action : public PluginASTAction {
protected:
  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance&, llvm::StringRef) override {
    return std::make_unique<Consumer>(settings_);
  }

  bool ParseArgs(const CompilerInstance& compiler, const std::vector<std::string>& args) override {
    for (const std::string& arg : args) {
      llvm::StringRef a(arg);
      if (a.consume_front("root="))
        settings_.root = a.str();
      else if (a.consume_front("folder="))
        settings_.folders.push_back(a.str());
      else {
        DiagnosticsEngine& d = compiler.getDiagnostics();
        d.Report(d.getCustomDiagID(DiagnosticsEngine::Error, "co_await_guard: unknown argument '%0'")) << arg;
        return false;
      }
    }
    return true;
  }

  ActionType getActionType() override { return AddAfterMainAction; }

private:
  Settings settings_;
};

}  // namespace

static FrontendPluginRegistry::Add<Action> registration("co_await_guard",
                                                        "finds temporaries GCC 12 destroys twice around a co_await");
