// The application settings for the page's life and the open project's settings.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { appSettingsGet, appSettingsSet, projectSettingsGet, projectSettingsSet } from '../bridge/commands/app';
import { errorMessage } from '../bridge/ipc';
import type { AppSettings, ProjectSettings } from '../bridge/types';
import type { SettingsSources } from './shell-context';

export function useSettingsSources(projectId: string | null): SettingsSources {
  const [app, setApp] = useState<AppSettings | null>(null);
  const [project, setProject] = useState<ProjectSettings | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const appRef = useRef<AppSettings | null>(null);
  const projectRef = useRef<ProjectSettings | null>(null);
  const openId = useRef<string | null>(projectId);
  openId.current = projectId;

  const reloadApp = useCallback(() => {
    appSettingsGet().then(
      (settings) => {
        appRef.current = settings;
        setApp(settings);
      },
      () => {},
    );
  }, []);

  useEffect(reloadApp, [reloadApp]);

  useEffect(() => {
    projectRef.current = null;
    setProject(null);
    if (!projectId) return;
    projectSettingsGet().then(
      (settings) => {
        // An answer for a project that is no longer open is dropped.
        if (openId.current !== projectId) return;
        projectRef.current = settings;
        setProject(settings);
      },
      () => {},
    );
  }, [projectId]);

  const save = <T,>(merged: T, write: (value: T) => Promise<unknown>): Promise<boolean> =>
    write(merged).then(
      () => {
        setSaveError(null);
        return true;
      },
      (error: unknown) => {
        setSaveError(errorMessage(error));
        return false;
      },
    );

  const updateApp = useCallback((change: Partial<AppSettings>) => {
    const merged = { ...(appRef.current ?? {}), ...change };
    appRef.current = merged;
    setApp(merged);
    return save(merged, appSettingsSet);
  }, []);

  const updateProject = useCallback((change: ProjectSettings) => {
    if (!openId.current) return;
    const merged = { ...(projectRef.current ?? {}), ...change };
    projectRef.current = merged;
    setProject(merged);
    void save(merged, projectSettingsSet);
  }, []);

  return { app, project, saveError, updateApp, updateProject, reloadApp };
}
