import { createContext, lazy, Suspense, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { Navigate, Outlet, Route, Routes, useLocation, useNavigate, type Location } from "react-router-dom";
import { listenEvent } from "../events";
import { useAuthStore } from "../stores/auth";
import { useTheme } from "./theme";
import { Splash } from "./Splash";
import { LoginPage } from "../pages/login/LoginPage";
import { MainFrame } from "../frame/MainFrame";
import css from "../components/shell.module.css";

export const GROUP_FADE_MS = 200;

const SettingsPage = lazy(() => import("../pages/settings/SettingsPage"));
const ProfilePage = lazy(() => import("../pages/profile/ProfilePage"));
const AccountsPage = lazy(() => import("../pages/accounts/AccountsPage"));
const PlatformsPage = lazy(() => import("../pages/accounts/PlatformsPage"));
const PlatSetPage = lazy(() => import("../pages/accounts/PlatSetPage"));
const ProxyPoolPage = lazy(() => import("../pages/proxy/ProxyPoolPage"));
const FingerprintTemplatesPage = lazy(() => import("../pages/fingerprint/FingerprintTemplatesPage"));
const KbListPage = lazy(() => import("../pages/kb/KbListPage"));
const LlmSettingsPage = lazy(() => import("../pages/kb/LlmSettingsPage"));
const KbDetailPage = lazy(() => import("../pages/kb/KbDetailPage"));
const KbStatsPage = lazy(() => import("../pages/kb/KbStatsPage"));
const StudioGuidePage = lazy(() => import("../pages/kb/StudioGuidePage"));
const ContentArticlesPage = lazy(() => import("../pages/content/ContentArticlesPage"));
const EditorPage = lazy(() => import("../pages/editor/EditorPage"));
const DashboardPage = lazy(() => import("../pages/dashboard/DashboardPage"));
const PublishRecordsPage = lazy(() => import("../pages/publish/records/PublishRecordsPage"));
const PublishDetailPage = lazy(() => import("../pages/publish/records/PublishDetailPage"));

// Laid out and styled but not drawn, focusable or hit, so the first page's layout overlaps the
// splash's minimum time instead of following it.
const underSplash = { visibility: "hidden" } as const;

// The sign-in state the shown routes were rendered for; it lags the store while the old group
// fades out, so the guards do not tear the old group down mid-fade.
const GuardState = createContext(false);

export function PublicOnly() {
  return useContext(GuardState) ? <Navigate to="/dashboard" replace /> : <Outlet />;
}

export function Protected() {
  return useContext(GuardState) ? <Outlet /> : <Navigate to="/login" replace />;
}

function AuthFade({ hidden, children }: { hidden: boolean; children: (location: Location) => ReactNode }) {
  const location = useLocation();
  const isLoggedIn = useAuthStore((s) => s.isLoggedIn);
  const [shown, setShown] = useState({ location, isLoggedIn });
  const [phase, setPhase] = useState<"idle" | "out" | "in">("idle");

  useEffect(() => {
    if (isLoggedIn === shown.isLoggedIn) {
      if (location !== shown.location) setShown({ location, isLoggedIn });
      return;
    }
    setPhase("out");
    const t = setTimeout(() => {
      setShown({ location, isLoggedIn });
      setPhase("in");
    }, GROUP_FADE_MS);
    return () => clearTimeout(t);
  }, [location, isLoggedIn, shown]);

  const cls = phase === "out" ? css.fadeOut : phase === "in" ? css.fadeIn : "";
  return (
    <GuardState.Provider value={shown.isLoggedIn}>
      <div
        className={`${css.fade} ${cls}`}
        style={hidden ? underSplash : undefined}
        onAnimationEnd={() => setPhase("idle")}
      >
        {children(shown.location)}
      </div>
    </GuardState.Provider>
  );
}

export function AppRoutes({ location }: { location?: Location }) {
  return (
    <Suspense fallback={null}>
      <Routes location={location}>
        <Route element={<PublicOnly />}>
          <Route path="/login" element={<LoginPage />} />
        </Route>
        <Route element={<Protected />}>
          <Route element={<MainFrame />}>
            <Route path="/dashboard" element={<DashboardPage />} />
            <Route path="/publish" element={<PublishRecordsPage />} />
            <Route path="/publish/:id" element={<PublishDetailPage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/profile" element={<ProfilePage />} />
            <Route path="/accounts/manage" element={<AccountsPage />} />
            <Route path="/accounts/platforms" element={<PlatformsPage />} />
            <Route path="/accounts/plat-set" element={<PlatSetPage />} />
            <Route path="/config/proxy" element={<ProxyPoolPage />} />
            <Route path="/config/fingerprint-templates" element={<FingerprintTemplatesPage />} />
            <Route path="/kb" element={<KbListPage />} />
            <Route path="/settings/llm" element={<LlmSettingsPage />} />
            <Route path="/kb/stats" element={<KbStatsPage />} />
            <Route path="/kb/studio" element={<StudioGuidePage />} />
            <Route path="/kb/:id" element={<KbDetailPage />} />
            <Route path="/content/articles" element={<ContentArticlesPage />} />
            <Route path="/editor" element={<EditorPage />} />
          </Route>
        </Route>
        <Route path="*" element={<Navigate to="/login" replace />} />
      </Routes>
    </Suspense>
  );
}

export function RouteView() {
  useTheme();
  const navigate = useNavigate();
  const isInitializing = useAuthStore((s) => s.isInitializing);
  const stateKnown = useAuthStore((s) => s.stateKnown);
  const [splashGone, setSplashGone] = useState(false);
  const once = useRef(false);

  useEffect(() => {
    if (once.current) return;
    once.current = true;
    void useAuthStore.getState().initFromDaemon();
  }, []);

  useEffect(() => listenEvent("app:navigate", (p) => navigate(p.path)), [navigate]);

  useEffect(() => {
    if (isInitializing) return;
    const t = setTimeout(() => setSplashGone(true), GROUP_FADE_MS);
    return () => clearTimeout(t);
  }, [isInitializing]);

  // The routes mount once the sign-in state is known, so the guards never act on a guess; the
  // splash stays one element throughout so that its fade-out is a transition of that element.
  return (
    <>
      {(stateKnown || !isInitializing) && (
        <AuthFade hidden={isInitializing}>{(location) => <AppRoutes location={location} />}</AuthFade>
      )}
      {!splashGone && <Splash leaving={!isInitializing} />}
    </>
  );
}
