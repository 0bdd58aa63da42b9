// Application, settings, identity, recent projects and dialogs.
import { callCommand } from '../ipc';
import type {
  AppSettings,
  HealthInfo,
  ProjectSettings,
  RecentProbeRow,
  RecentProject,
  UserIdentity,
} from '../types';

export const appGetHealth = () => callCommand<HealthInfo>('app_get_health');
export const appSettingsGet = () => callCommand<AppSettings>('app_settings_get');
export const appSettingsSet = (settings: AppSettings) => callCommand<AppSettings>('app_settings_set', { settings });
export const projectSettingsGet = () => callCommand<ProjectSettings>('project_settings_get');
export const projectSettingsSet = (settings: ProjectSettings) =>
  callCommand<ProjectSettings>('project_settings_set', { settings });
export const userIdentityGet = () => callCommand<UserIdentity>('user_identity_get');
export const userIdentitySet = (displayName: string) =>
  callCommand<UserIdentity>('user_identity_set', { displayName });
export const recentsList = () => callCommand<RecentProject[]>('recents_list');
export const recentsProbe = (datasetRoots: string[]) =>
  callCommand<RecentProbeRow[]>('recents_probe', { datasetRoots });
export const recentsRemove = (datasetRoot: string) => callCommand<RecentProject[]>('recents_remove', { datasetRoot });
export const recentsClear = () => callCommand<RecentProject[]>('recents_clear');
export const recentsSetPinned = (datasetRoot: string, pinned: boolean) =>
  callCommand<RecentProject[]>('recents_set_pinned', { datasetRoot, pinned });
export const dialogPickFolder = () => callCommand<string | null>('dialog_pick_folder');
export const dialogPickSaveFile = (defaultName?: string) =>
  callCommand<string | null>('dialog_pick_save_file', { defaultName });
export const appResetToFreshInstall = (discardUnsent: boolean) =>
  callCommand<void>('app_reset_to_fresh_install', { discardUnsent });
